"""A small data pipeline for the daemon to scan."""
import pandas as pd

raw = pd.DataFrame({
    "age": [23, 35, 41, 29, 52, 38],
    "income": [31000, 52000, 61000, 40000, 83000, 57000],
    "city": ["Lyon", "Porto", "Lyon", "Graz", "Porto", "Graz"],
})
adults = raw[raw["age"] > 25]
adults = adults.assign(income_k=adults["income"] / 1000)
by_city = adults.groupby("city", as_index=False)["income_k"].mean()
print(by_city)
